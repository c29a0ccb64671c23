# Read by CTest after the discovered test cases (see tests/CMakeLists.txt).
# A new build folder has no record of how long each case took, and CTest would
# start these last and then wait on them with most cores idle: a cost (their
# seconds on an 8-core machine) starts them first. After one run, CTest's own
# record of the times takes over. On a loaded machine these run several times
# slower than alone, so they get twice the usual time before CTest stops them.
foreach(entry
    "SpeakersJob.GetClipsJobRunsDiarizeAndActiveSpeaker 43"
    "PodcastJob.TheWideShotsFrameWhoeverSpeaks 40"
    "RecordedSpeechHeardByWhisper.NoMoreEncoderPassesThanTheLibrarysOwnPass 45"
    "RecordedSpeechHeardByWhisper.NineInTenWordsSaidAreHeard 25"
    "WordTimes.NineInTenWordsStartWithin300MsOfTheirSpokenOnset 20"
    "RecordedSpeechHeardByWhisper.CancellingStopsTheRecognition 20"
    "CalibrationBridge.RunStoresRestoresAndReportsEveryStage 39"
    "RenderStage.PortraitPhoneVideoFillsTheClipUpright 30"
    "RenderStage.ARenderedFileThatIsNotWholeIsRenderedAgain 23"
    "AudioStages.PicturesReadFromTheSourceLineUpWithTheProxy 19"
    "SourceStages.ALinkDownloadIsHeldToTheProxyFormat 18"
    "SourceStages.FileSourceIsPreparedOnceThenReused 17"
    "LongSpeech.WordsLieInTheTurnsThatSpokeThem 17"
    "PrepareSource.AFullDiskEndsWithTheDiskFullMessageAndKeepsNoProxy 15"
    "TranscribeJob.RunsPastTranscriptionAndResumesAfterAKill 15"
    "ExportCommand.TheOriginalStandingInForThePreviewIsTheFullHdSource 14"
    "RenderStage.TheStagePlanFollowsWhoSpeaksWithCaptionsAndBroll 14"
    "RenderStage.ThreeCaptionedClipsWithMusicWatermarkAndRotatedBroll 13"
    "FacesStage.AnAnalysisByOtherModelsOrPastTheEndIsMadeAgainNotMerged 13"
    "EncodeTrial.RealFfmpegEncodesTheSyntheticClipOnce 12"
    "AudioStages.AnalysesMadeForAnotherRangeAreMadeAgain 12"
    "StreamedRecognition.TheSourceIsReadOnlyAsTheWorkersNeedIt 11"
    "RenderClip.AGraphLongerThanOneArgumentRenders 11"
    "AudioStages.SpeechCutFromTheSourceLinesUpWithTheProxy 11"
    "ExportCommand.RendersFromTheProxyAndReportsHd 11"
    "BuiltinScorer.TheFaceWhoseMouthMovesWithTheVoiceIsFramedWhileItSpeaks 19"
    "BuiltinScorer.TheCloseUpsTellWhoseVoiceIsHeardInTheWideShot 12"
    "FacesJob.GetClipsJobStoresShotsTracksAndFollowPaths 10"
    "RenderStage.BeforeTheProxyTheOriginalGivesPictureAndSound 10"
    "TranscriptionJob.OfALinkFetchedByYtDlp 10"
    "FacesStage.TheBuiltInDetectorFollowsARealFaceAcrossACut 10")
  # A name no longer there (renamed, removed) is passed over.
  separate_arguments(entry)
  list(GET entry 0 name)
  list(GET entry 1 seconds)
  set_tests_properties("${name}" PROPERTIES COST ${seconds} TIMEOUT 600)
endforeach()
